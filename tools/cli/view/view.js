// The live view: loads the arm model, listens to the view server's event
// stream and shows each state in 3D, in the joint tables and in the strip
// charts.  It only reads: nothing here sends anything to the controller.
//
// What the page shows is also in the DOM for scripts: every joint cell
// carries its value in radians (data-rad), each tool line the tool position
// of the state (data-state) and of the model's flange (data-model), and the
// body says data-stale="true" while the banner is up and carries the
// controller's timestamp of the state shown (data-stamp).
import { ArmsScene } from './arms.js';
import { StripChart } from './chart.js';

const SIDES = ['left', 'right'];
const VIEW_LOST_MS = 500;       // no event for this long: the view server is gone
const CHART_PERIOD_MS = 50;     // charts redraw 20 times a second
const GAP_S = 0.25;             // samples further apart than this break the lines
const TORQUE_ON = 1e-3;         // |effort| above this: the joint holds torque
const MOVING = 1e-3;            // |velocity| above this, rad/s: moving

const banner = document.getElementById('stale-banner');
const cells = {};
const charts = {};
let scene = null;
let lastEventAt = 0;
let lastSampleAt = { left: -Infinity, right: -Infinity };
const clockOffset = { left: null, right: null };
const CLOCK_JUMP_S = 5;         // the controller's clock moved this far: start over

// When a state was taken, in page time (s).  The arm's header stamp places
// the samples evenly however the events were bunched on the way; the
// smallest (page - controller) difference seen maps one clock onto the other.
// Without a stamp, the time the event arrived.
function sampleTime(side, header, arrived) {
  const stamp = header.sec + header.nanosec * 1e-9;
  if (!stamp) return arrived;
  const difference = arrived - stamp;
  const offset = clockOffset[side];
  if (offset === null || difference < offset || difference - offset > CLOCK_JUMP_S) {
    clockOffset[side] = difference;
  }
  return stamp + clockOffset[side];
}

function setBanner(text) {
  document.body.dataset.stale = text ? 'true' : 'false';
  if (text) banner.textContent = text;
}

function buildTable(side, model) {
  const table = document.getElementById(side + '-joints');
  table.innerHTML = '<tr><th>joint</th><th>rad</th><th>deg</th><th>rad/s</th></tr>';
  cells[side] = [];
  model.joints.forEach((_, j) => {
    const row = table.insertRow();
    row.insertCell().outerHTML = '<th>j' + (j + 1) + '</th>';
    const rad = row.insertCell();
    rad.className = 'q';
    rad.dataset.arm = side;
    rad.dataset.joint = String(j + 1);
    cells[side].push({ rad, deg: row.insertCell(), vel: row.insertCell() });
  });
}

function fmt(v, digits) {
  return Number.isFinite(v) ? v.toFixed(digits) : '–';
}

function showArm(side, arm, arrived) {
  arm.positions.forEach((q, j) => {
    const cell = cells[side][j];
    cell.rad.dataset.rad = String(q);
    cell.rad.textContent = fmt(q, 4);
    cell.deg.textContent = fmt(q * 180 / Math.PI, 1);
    cell.vel.textContent = fmt(arm.velocities[j], 3);
  });
  const torque = arm.efforts.some((e) => Math.abs(e) > TORQUE_ON);
  const moving = arm.velocities.some((v) => Math.abs(v) > MOVING);
  const situation = document.getElementById(side + '-situation');
  situation.textContent = (torque ? 'enabled (joints hold torque)' : 'disabled (no joint torque)') +
      ' · ' + (moving ? 'moving' : 'standing still');
  situation.classList.toggle('off', !torque);
  situation.dataset.enabled = String(torque);
  situation.dataset.moving = String(moving);

  const tool = document.getElementById(side + '-tool');
  const p = arm.position;
  const frame = arm.header.frame_id ? ` in '${arm.header.frame_id}'` : '';
  tool.textContent = `x ${fmt(p.x, 3)} y ${fmt(p.y, 3)} z ${fmt(p.z, 3)} m${frame}`;
  tool.dataset.state = [p.x, p.y, p.z].join(' ');
  if (scene) {
    const flange = scene.update(side, arm.positions, { position: arm.position, euler: arm.euler });
    tool.dataset.model = [flange.x, flange.y, flange.z].join(' ');
  }

  // The chart's times only grow, also while the clock mapping settles.
  const t = Math.max(sampleTime(side, arm.header, arrived), lastSampleAt[side] + 1e-6);
  if (t - lastSampleAt[side] > GAP_S) charts[side].push(t, null);
  charts[side].push(t, arm.positions);
  lastSampleAt[side] = t;
}

function onEvent(text) {
  lastEventAt = performance.now();
  const event = JSON.parse(text);
  document.getElementById('rate').textContent = fmt(event.rate_hz, 0);
  document.getElementById('pages').textContent = String(event.pages);
  if (event.state === null) {
    setBanner('Waiting for the first state from the controller…');
    return;
  }
  if (event.stale) {
    setBanner(`STALE: no state from the controller for ${(event.age_ms / 1000).toFixed(1)} s`);
    return;
  }
  setBanner('');
  document.body.dataset.stamp = String(event.state.timestamp);
  const t = lastEventAt / 1000;
  for (const side of SIDES) showArm(side, event.state[side], t);
}

function watchView() {
  if (performance.now() - lastEventAt > VIEW_LOST_MS) {
    setBanner('STALE: lost the view server (did zelto-cli view stop?)');
  }
  for (const side of SIDES) charts[side].redraw(performance.now() / 1000);
}

// Events through the shared worker where the browser has one, so that any
// number of pages needs one connection; else a stream of this page's own.
function listen(onText) {
  if (typeof SharedWorker !== 'function') {
    new EventSource('events').onmessage = (message) => onText(message.data);
    return;
  }
  const worker = new SharedWorker('events-worker.js', { name: 'zelto-view-events' });
  worker.port.onmessage = (message) => onText(message.data);
  worker.port.start();
  addEventListener('pagehide', () => worker.port.postMessage('leave'));
  addEventListener('pageshow', (event) => { if (event.persisted) worker.port.postMessage('return'); });
}

async function main() {
  const response = await fetch('model.json');
  if (!response.ok) throw new Error('model.json: HTTP ' + response.status);
  const model = await response.json();
  for (const side of SIDES) {
    buildTable(side, model);
    charts[side] = new StripChart(document.getElementById(side + '-chart'),
        (side === 'left' ? 'Left' : 'Right') + ' arm joints (rad)');
  }
  scene = new ArmsScene(document.getElementById('scene'), model);
  for (const side of SIDES) scene.update(side, model.home, null);
  lastEventAt = performance.now();
  listen(onEvent);
  setInterval(watchView, CHART_PERIOD_MS);
}

main().catch((error) => setBanner('The view failed to start: ' + error.message));
