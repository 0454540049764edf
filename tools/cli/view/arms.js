// Both arms in 3D: links between the frames of the arm model, a short
// cylinder on each joint axis, the flange drawn from the model, the tool
// pose from the state as a coordinate frame with an arrow along its z axis
// (the direction the tool points), and each arm's name at its base.  Orbit,
// zoom and pan with the mouse.  Without WebGL only the scene is missing; the
// rest of the page works.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { chainFrames, origin, poseMatrix } from './kinematics.js';

// The state gives no mounting of the arms: they are drawn side by side, the
// left one on +y of a robot facing +x.
export const BASE_OFFSET = { left: 0.3, right: -0.3 };
const COLORS = { left: 0x2f6fd0, right: 0xd9762b };
const UP = new THREE.Vector3(0, 1, 0);

// A text that always faces the camera, `height` metres tall.
function label(text, color, height) {
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d');
  const font = 'bold 64px system-ui, sans-serif';
  context.font = font;
  canvas.width = Math.ceil(context.measureText(text).width) + 24;
  canvas.height = 88;
  context.font = font;
  context.fillStyle = 'rgba(255, 255, 255, 0.85)';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = '#' + color.toString(16).padStart(6, '0');
  context.textBaseline = 'middle';
  context.fillText(text, 12, canvas.height / 2);
  const texture = new THREE.CanvasTexture(canvas);
  texture.colorSpace = THREE.SRGBColorSpace;
  const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: texture, depthTest: false }));
  sprite.scale.set(height * canvas.width / canvas.height, height, 1);
  sprite.renderOrder = 1;
  return sprite;
}

function placeBetween(mesh, from, to) {
  const span = new THREE.Vector3().subVectors(to, from);
  const length = span.length();
  mesh.visible = length > 1e-6;
  if (!mesh.visible) return;
  mesh.position.copy(from).addScaledVector(span, 0.5);
  mesh.quaternion.setFromUnitVectors(UP, span.divideScalar(length));
  mesh.scale.set(1, length, 1);
}

class ArmFigure {
  constructor(side, model, scene) {
    this.joints = model.joints;
    this.group = new THREE.Group();
    this.group.position.set(0, BASE_OFFSET[side], 0);
    scene.add(this.group);
    const link = new THREE.MeshStandardMaterial({ color: COLORS[side], roughness: 0.6 });
    const joint = new THREE.MeshStandardMaterial({ color: 0x3a3f47, roughness: 0.5 });
    const linkShape = new THREE.CylinderGeometry(0.035, 0.035, 1, 16);
    const jointShape = new THREE.CylinderGeometry(0.05, 0.05, 0.09, 20);
    this.segments = [];
    this.axes = [];
    for (let i = 0; i < this.joints.length; ++i) {
      for (let k = 0; k < 2; ++k) {
        const mesh = new THREE.Mesh(linkShape, link);
        this.group.add(mesh);
        this.segments.push(mesh);
      }
      const axis = new THREE.Mesh(jointShape, joint);
      this.group.add(axis);
      this.axes.push(axis);
    }
    const base = new THREE.Mesh(new THREE.CylinderGeometry(0.08, 0.1, 0.04, 24), joint);
    base.rotation.x = Math.PI / 2;
    base.position.z = 0.02;
    this.group.add(base);
    this.flange = new THREE.AxesHelper(0.08);
    this.group.add(this.flange);
    this.tool = new THREE.AxesHelper(0.16);
    this.tool.add(new THREE.ArrowHelper(new THREE.Vector3(0, 0, 1), new THREE.Vector3(), 0.22, COLORS[side],
        0.05, 0.03));
    this.group.add(this.tool);
    this.name = label(side + ' arm', COLORS[side], 0.07);
    this.name.position.set(0.22, 0, 0.04);
    this.group.add(this.name);
  }

  // Draws joint positions q; returns the model's flange (position and
  // quaternion) and the quaternion of the tool frame drawn from the state.
  update(q, tool) {
    const frames = chainFrames(this.joints, q);
    const zAxis = new THREE.Vector3();
    for (let i = 0; i < this.joints.length; ++i) {
      const from = origin(frames[i]);
      const to = origin(frames[i + 1]);
      zAxis.setFromMatrixColumn(frames[i], 2);
      const elbow = from.clone().addScaledVector(zAxis, this.joints[i].d);
      placeBetween(this.segments[2 * i], from, elbow);
      placeBetween(this.segments[2 * i + 1], elbow, to);
      const axis = this.axes[i];
      axis.position.copy(from);
      axis.quaternion.setFromUnitVectors(UP, zAxis.clone().normalize());
    }
    const flange = frames[frames.length - 1];
    flange.decompose(this.flange.position, this.flange.quaternion, this.flange.scale);
    if (tool) {
      poseMatrix(tool.position, tool.euler).decompose(this.tool.position, this.tool.quaternion, this.tool.scale);
    }
    this.tool.visible = Boolean(tool);
    return { position: origin(flange), quaternion: this.flange.quaternion.clone(),
             toolQuaternion: tool ? this.tool.quaternion.clone() : null };
  }
}

export class ArmsScene {
  constructor(container, model) {
    this.figures = {};
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0xf9fafc);
    for (const side of ['left', 'right']) this.figures[side] = new ArmFigure(side, model, this.scene);
    this.container = container;
    this.renderer = null;
    try {
      this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    } catch (error) {
      const note = document.createElement('p');
      note.className = 'no-webgl';
      note.textContent = 'The 3D view needs WebGL, which this browser does not offer: ' + error.message;
      container.append(note);
      return;
    }
    this.renderer.setPixelRatio(window.devicePixelRatio);
    container.append(this.renderer.domElement);

    this.camera = new THREE.PerspectiveCamera(40, 1, 0.05, 50);
    this.camera.up.set(0, 0, 1);
    this.camera.position.set(1.9, 1.3, 1.2);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.set(0, 0, 0.55);
    this.controls.update();
    this.controls.addEventListener('change', () => this.requestRender());

    this.scene.add(new THREE.HemisphereLight(0xffffff, 0x8a8f99, 1.6));
    const sun = new THREE.DirectionalLight(0xffffff, 1.6);
    sun.position.set(3, 2, 5);
    this.scene.add(sun);
    const grid = new THREE.GridHelper(2, 20, 0x99a3b3, 0xd5dae2);
    grid.rotation.x = Math.PI / 2;
    this.scene.add(grid);
    this.scene.add(new THREE.AxesHelper(0.25));

    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
  }

  // Returns what ArmFigure.update() does, in that arm's base frame.
  update(side, q, tool) {
    const flange = this.figures[side].update(q, tool);
    this.requestRender();
    return flange;
  }

  resize() {
    const { clientWidth: width, clientHeight: height } = this.container;
    if (!this.renderer || width === 0 || height === 0) return;
    this.renderer.setSize(width, height, false);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.requestRender();
  }

  requestRender() {
    if (!this.renderer || this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.renderer.render(this.scene, this.camera);
    });
  }
}
